"""Export a subtree as XML to a file and import it again; the same with dump and reload.

    SHDCLI_LOGIN=alice SHDCLI_PASSWORD=alice-pw python3 export_import_xml.py --port 55000

Runs any number of times: it rebuilds its tree each time.
"""

import os
import tempfile

import shdcli
from _connect import client_arguments


def main() -> None:
    with shdcli.Client(**client_arguments(__doc__ or "")) as client:
        if client.dir_exists("/", "exported"):
            client.delete_dir("/", "exported", force=True)
        client.create_dir("/", "exported")
        client.create_dir("/exported", "settings")
        client.set("/exported/settings", "mode", "auto")
        client.set("/exported/settings", "level", 3)

        with tempfile.TemporaryDirectory() as folder:
            # XML text through the program: get_xml names the top directory ("settings"),
            # set_xml puts it back under a parent.
            document = client.get_xml("/exported/settings")
            xml_file = os.path.join(folder, "settings.xml")
            with open(xml_file, "w", encoding="utf-8") as out:
                out.write(document)
            client.delete_dir("/exported", "settings", force=True)
            with open(xml_file, encoding="utf-8") as source:
                client.set_xml("/exported", source.read())
            print("imported:", dict(client.items("/exported/settings")))

            # dump and reload: the library writes and reads the local file itself.
            dump_file = os.path.join(folder, "dump.xml")
            client.dump("/exported/settings", dump_file)
            client.delete_dir("/exported", "settings", force=True)
            client.reload("/exported", dump_file)
            print("reloaded:", dict(client.items("/exported/settings")))


if __name__ == "__main__":
    main()
