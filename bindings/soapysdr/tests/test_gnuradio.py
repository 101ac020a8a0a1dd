"""GNU Radio's soapy source on the card: a flowgraph of the source (sc16)
into a file, the counter checked in what it wrote."""

import numpy as np
from gnuradio import blocks, gr, soapy

from soapy_support import CounterCheck, simulated

RATE = 6e6
SECONDS = 3


def test_flowgraph_with_the_soapy_source(tmp_path):
    path = tmp_path / "samples.sc16"
    items = int(RATE * SECONDS)
    with simulated("gen=2,signal=counter,pace=realtime"):
        top = gr.top_block()
        source = soapy.source("driver=kvqusb", "sc16", 1, "", "", [""], [""])
        source.set_sample_rate(0, RATE)
        assert source.get_sample_rate(0) == RATE
        head = blocks.head(4, items)
        sink = blocks.file_sink(4, str(path))
        top.connect(source, head, sink)
        top.run()
        del top, source
    samples = np.fromfile(path, np.int16)
    assert samples.size == 2 * items
    assert not samples[1::2].any(), "Q must be 0"
    # The source keeps no time of its own: the file must be the stream from
    # its first sample on, whole.
    check = CounterCheck(RATE)
    check.check(samples[0::2].copy(), 0)
    assert check.checked == items
