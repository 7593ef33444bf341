#!/usr/bin/env python3
"""Makes the dev service's sample clip: three seconds of a test pattern with the product's name and
a running clock, H.264 in MP4 with the index first, small enough to keep in the tree.

    python3 tools/make_sample_clip.py devservice/sample_clip.mp4

GStreamer is reached through its C library (it is on every machine that runs the window), so no
development headers or command-line tools are needed. The clip is made once and committed; run
this again only to change it.
"""
import ctypes
import sys

PIPELINE = (
    'videotestsrc num-buffers=45 pattern=smpte ! video/x-raw,width=180,height=320,framerate=15/1 '
    '! textoverlay text="Velloran" valignment=top font-desc="Sans 14" '
    '! timeoverlay valignment=bottom font-desc="Sans 12" '
    '! videoconvert ! openh264enc bitrate=150000 complexity=high ! h264parse '
    '! mp4mux faststart=true ! filesink location="{out}"'
)

GST_STATE_NULL, GST_STATE_PLAYING = 1, 4
GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1 << 0, 1 << 1


class GstMessage(ctypes.Structure):
    # GstMiniObject is 64 bytes on 64-bit machines; the message type follows it.
    _fields_ = [('mini_object', ctypes.c_byte * 64), ('type', ctypes.c_int)]


def main(out):
    gst = ctypes.CDLL('libgstreamer-1.0.so.0')
    gst.gst_init(None, None)
    gst.gst_parse_launch.restype = ctypes.c_void_p
    gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
    gst.gst_element_get_bus.restype = ctypes.c_void_p
    gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
    gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
    gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]

    error = ctypes.c_void_p()
    pipeline = gst.gst_parse_launch(PIPELINE.format(out=out).encode(), ctypes.byref(error))
    if not pipeline or error.value:
        sys.exit('the pipeline does not build: is a plugin missing (openh264, isomp4, pango)?')
    gst.gst_element_set_state(pipeline, GST_STATE_PLAYING)
    bus = gst.gst_element_get_bus(pipeline)
    message = gst.gst_bus_timed_pop_filtered(bus, 2**64 - 1, GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
    kind = ctypes.cast(message, ctypes.POINTER(GstMessage)).contents.type
    gst.gst_element_set_state(pipeline, GST_STATE_NULL)
    if kind != GST_MESSAGE_EOS:
        sys.exit('encoding failed')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
