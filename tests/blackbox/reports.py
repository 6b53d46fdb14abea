"""The client's report texts as a user sees them, for the black-box rows that expect them whole."""


def list_reply(server_line, device_lines):
    """LIST with one server, every discovery switch off, not running as a service."""
    return ("Ostravine IPC, below are the available devices:\n"
            "(Value in brackets = address, * = Auto-Use)\n"
            "\n"
            f"{server_line}\n"
            + "".join(f"{line}\n" for line in device_lines) +
            "\n"
            "Auto-Find currently off\n"
            "Auto-Use All currently off\n"
            "Reverse Lookup currently off\n"
            "Reverse SSL Lookup currently off\n"
            "Ostravine not running as a service\n")
