"""The layout of a host prefix: drive C: is <prefix>/drive_c, the Windows
directory (where the INI file lives) <prefix>/drive_c/windows, and the
default target directory c:\\temp <prefix>/drive_c/temp; the host keeps
request bodies too large for memory in <prefix>/tmp."""
import os


class Prefix:
    def __init__(self, root):
        self.root = root

    def windows_dir(self):
        return os.path.join(self.root, "drive_c", "windows")

    def temp_dir(self):
        return os.path.join(self.root, "drive_c", "temp")

    def body_dir(self):
        return os.path.join(self.root, "tmp")

    def ini_path(self, name="brimly.ini"):
        return os.path.join(self.windows_dir(), name)

    def make(self):
        """Creates the directories a host creates at start, so that an INI
        file can be written before it runs."""
        os.makedirs(self.windows_dir(), exist_ok=True)
        os.makedirs(self.temp_dir(), exist_ok=True)
        return self

    def write_ini(self, text, name="brimly.ini"):
        """Writes the INI file byte for byte (no newline translation)."""
        os.makedirs(self.windows_dir(), exist_ok=True)
        with open(self.ini_path(name), "w", newline="") as f:
            f.write(text)
