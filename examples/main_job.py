"""The example job: import the compiled package and report what it provides."""

import lorvane


def main():
    print(f"lorvane {lorvane.__version__} imported from {lorvane.__file__}")
    print(f"extension module: {lorvane._lorvane.__name__}")


if __name__ == "__main__":
    main()
