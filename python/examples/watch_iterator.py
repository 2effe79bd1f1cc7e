"""A watch as an iterator: the changes under a directory, taken in the program's own thread.

    SHDCLI_LOGIN=alice SHDCLI_PASSWORD=alice-pw python3 watch_iterator.py --port 55000

Runs any number of times.
"""

import shdcli
from _connect import client_arguments


def main() -> None:
    with shdcli.Client(**client_arguments(__doc__ or "")) as client:
        if not client.dir_exists("/", "watched"):
            client.create_dir("/", "watched")
        if client.value_exists("/watched", "counter"):
            client.delete_value("/watched", "counter")
        # No callback: the notifications queue up in the watch. The iteration ends when nothing
        # arrived for 10 seconds, or when the watch is removed.
        with client.watch("/watched", timeout=10) as watch:
            for n in range(3):
                client.set("/watched", "counter", n)
            seen = []
            for event in watch:
                print(event.action.name if isinstance(event.action, shdcli.Action) else event.action,
                      event.path)
                seen.append(event)
                if len(seen) == 3:
                    break
        if len(seen) != 3:
            raise SystemExit("only %d of 3 notifications arrived" % len(seen))


if __name__ == "__main__":
    main()
