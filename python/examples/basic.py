"""Basic use: connect, write and read values of each type, list a directory, walk a tree.

    SHDCLI_LOGIN=alice SHDCLI_PASSWORD=alice-pw python3 basic.py --port 55000

Runs any number of times: it creates what is missing and overwrites the values.
"""

import shdcli
from _connect import client_arguments


def main() -> None:
    with shdcli.Client(**client_arguments(__doc__ or "")) as client:
        if not client.dir_exists("/", "example"):
            client.create_dir("/", "example")
        if not client.dir_exists("/example", "line1"):
            client.create_dir("/example", "line1")
        client.set("/example", "speed", 42)            # int -> integer
        client.set("/example", "running", True)        # bool -> boolean
        client.set("/example", "ratio", 0.25)          # float -> float
        client.set("/example/line1", "label", "K\u00fchlung")  # str -> string
        for name, value in client.items("/example"):
            print("%s = %r" % (name, value))
        for path, subdirs, values in client.walk("/example"):
            print(path, subdirs, [info.name for info in values])
        print("exists:", client.value_exists("/example", "speed"), client.value_exists("/nowhere", "x"))


if __name__ == "__main__":
    main()
