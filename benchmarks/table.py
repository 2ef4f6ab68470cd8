"""The benchmark table: one row per workload and base-rate choice."""

from dataclasses import dataclass


@dataclass
class Row:
    workload: str         # "agree", "uniform" or "real"
    flows: int            # interleaved flows, or 0 for a run without multi_flow
    models: int
    samples: int
    base_rate_choice: int
    target_share: float   # share of samples with one flipped model
    conflict_share: float  # conflicts counted by the models, per sample
    pipeline_ns: float    # CPU time per sample, as are the two baselines
    pipeline_wall_ns: float
    soft_vote_ns: float   # np.dot(w, P, out=out)
    average_ns: float     # np.average(P, axis=0, weights=w)
    read_ns: float
    rss_growth_kib: int
    kernel: str           # the run kernel that made the calls

    @property
    def vs_soft_vote(self):
        return self.pipeline_ns / self.soft_vote_ns

    @property
    def vs_read(self):
        return self.pipeline_ns / self.read_ns


COLUMNS = [
    # title, width, cell
    ("load", 7, lambda r: r.workload),
    ("flows", 6, lambda r: str(r.flows) if r.flows else "-"),
    ("n", 3, lambda r: str(r.models)),
    ("N", 8, lambda r: _count(r.samples)),
    ("brc", 3, lambda r: str(r.base_rate_choice)),
    ("flip%", 5, lambda r: f"{100 * r.target_share:.0f}" if r.workload == "agree" else "-"),
    ("confl%", 6, lambda r: f"{100 * r.conflict_share:.2f}"),
    ("qelt ns", 9, lambda r: f"{r.pipeline_ns:.1f}"),
    ("wall ns", 9, lambda r: f"{r.pipeline_wall_ns:.1f}"),
    ("soft ns", 8, lambda r: f"{r.soft_vote_ns:.2f}"),
    ("avg ns", 8, lambda r: f"{r.average_ns:.2f}"),
    ("x soft", 7, lambda r: f"{r.vs_soft_vote:.3g}"),
    ("read ns", 8, lambda r: f"{r.read_ns:.2f}"),
    ("x read", 7, lambda r: f"{r.vs_read:.3g}"),
    ("RSS+ KiB", 8, lambda r: str(r.rss_growth_kib)),
    ("kernel", 8, lambda r: r.kernel),
]


def _count(number):
    """1e7 rather than 10000000 where that is exact."""
    short = f"{number:.3g}".replace("e+0", "e").replace("e+", "e")
    return short if float(short) == number else str(number)


def header():
    titles = "  ".join(title.rjust(width) for title, width, _ in COLUMNS)
    return titles + "\n" + "-" * len(titles)


def line(row):
    return "  ".join(cell(row).rjust(width) for _, width, cell in COLUMNS)


LEGEND = """\
load     the predictions: 'agree', synthetic models agreeing around a drifting truth, one of
         them flipped to the opposite class on flip% of the samples; 'uniform', independent
         uniform predictions (every sample takes the full steps); 'real', five scikit-learn
         models predicting tomorrow's rain from Seattle's daily weather (held-out days in date
         order, repeated to length; benchmarks/real_models.py)
flows    interleaved flows with multi_flow on ('-': multi_flow off)
n, N     models, samples per call
brc      base_rate_choice
flip%    share of samples on which the workload flips one model to the opposite class
confl%   model conflicts per sample counted by the models (pcumulative + ncumulative)
qelt ns  QELT_cpp.predict_proba, CPU time of the calling thread per sample (median of the
         repeats); every column but 'wall ns' is CPU time, which other processes on a
         shared machine inflate far less than wall time
wall ns  the same calls by the wall clock
soft ns  weighted soft voting in NumPy over a stacked (n, N) float32 matrix built once
         beforehand, the fastest way: np.dot(w, P, out=out), a BLAS matrix-vector product
avg ns   the same written the plain way, np.average(P, axis=0, weights=w)
read ns  np.add.reduce over every array the pipeline reads (predictions, and id_list
         with flows): what merely reading the same bytes costs
x soft, x read   qelt ns divided by soft ns and by read ns
RSS+ KiB growth of the peak resident set during a predict_proba call (largest over repeats);
         with flows it holds the per-flow states kept during the call
kernel   the run kernel the calls took: the instruction set of its vectors, chosen at run
         time for the CPU and the number of models ('stepwise' is the plain per-sample steps)"""
