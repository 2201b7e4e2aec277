import threading


def in_threads(count, work):
    """Runs ``work(slot)`` for slots 0..count-1 on as many threads, started
    together at a barrier, and returns their results by slot; a failure in any
    thread is raised here."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def run(slot):
        try:
            start.wait()
            results[slot] = work(slot)
        except BaseException as error:  # noqa: BLE001 - raised below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results
