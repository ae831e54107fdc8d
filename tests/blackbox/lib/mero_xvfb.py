"""A private Xvfb for black-box tests that need a screen, and ffmpeg's view of media files."""
import json
import os
import subprocess


class Xvfb:
    """Xvfb on a display number of its own choosing, without TCP and without resets."""

    def __init__(self, geometry):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", geometry, "-noreset", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.display = ":" + number

    def run(self, *args):
        subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), check=True)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def probe(path):
    """Width, height and decoded picture count of a media file, as ffprobe reads it."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
        capture_output=True, check=True).stdout
    s = json.loads(out)["streams"][0]
    return s["codec_name"], s["width"], s["height"], int(s["nb_read_frames"])


def centre_colour(path):
    """The colour at the middle of the first picture of a media file, as (r, g, b)."""
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf", "crop=2:2:(iw/2):(ih/2)", "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return tuple(out[:3])
