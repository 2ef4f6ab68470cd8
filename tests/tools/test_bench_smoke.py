"""The benchmark entry point on a tiny size: every row present, every number sane.
Nothing here is timed; the timings are only checked to be usable numbers."""

import io
import math

import pytest

import qelt_cpp
from benchmarks import table
from benchmarks.run import main

pytestmark = pytest.mark.skipif(not hasattr(qelt_cpp, "QELT_cpp"),
                                reason="the ensemble classifier is not built yet")


def test_table_has_every_row_with_sane_numbers():
    out = io.StringIO()
    rows = main(["--samples", "3000", "--repeats", "2", "--models", "2,5", "--uniform-models", "5",
                 "--flows", "1,7", "--flow-models", "5", "--shares", "0,0.3"], out=out)

    expected = [("agree", 0, n, s, c) for n in (2, 5) for s in (0.0, 0.3) for c in (0, 1)]
    expected += [("uniform", 0, 5, 0.0, c) for c in (0, 1)] + [("real", 0, 5, 0.0, c) for c in (0, 1)]
    expected += [("agree", f, 5, s, c) for f in (1, 7) for s in (0.0, 0.3) for c in (0, 1)]
    expected += [("real", f, 5, 0.0, c) for f in (1, 7) for c in (0, 1)]
    assert [(r.workload, r.flows, r.models, r.target_share, r.base_rate_choice) for r in rows] == expected

    text = out.getvalue()
    assert table.header() in text and table.LEGEND in text
    for row in rows:
        assert table.line(row) in text
        assert row.samples == 3000
        for value in (row.pipeline_ns, row.soft_vote_ns, row.average_ns, row.read_ns,
                      row.vs_soft_vote, row.vs_read):
            assert math.isfinite(value) and value > 0
        assert row.rss_growth_kib >= 0
        if row.workload != "agree":
            # Models that disagree on most samples conflict on many.
            assert row.conflict_share > 0.2
        elif row.target_share == 0:
            assert row.conflict_share == 0
        elif row.models > 2 or row.base_rate_choice == 0:
            # The flips reach the models' conflict counters.
            assert 0.15 < row.conflict_share < 0.45


def test_max_cells_gives_large_model_counts_fewer_samples():
    rows = main(["--samples", "2000", "--repeats", "1", "--models", "4", "--uniform-models", "0",
                 "--no-real", "--flows", "0", "--shares", "0", "--max-cells", "4000"], out=io.StringIO())
    assert [r.samples for r in rows] == [1000, 1000]


def test_threads_benchmark_runs(capsys):
    from benchmarks import threads

    threads.main(["--samples", "5000", "--repeats", "1"])
    assert "throughput two / one" in capsys.readouterr().out


def test_ab_comparison_runs_every_row(capsys):
    import sys

    from benchmarks import ab

    # One build against itself: the table has its rows and usable ratios.
    ab.main([sys.executable, sys.executable, "--rounds", "1", "--", "--samples", "2000", "--repeats", "1",
             "--models", "2", "--shares", "0", "--uniform-models", "0", "--no-real", "--flows", "0"])
    lines = capsys.readouterr().out.splitlines()
    rows = [line.split() for line in lines[2:]]
    assert [(row[0], row[4]) for row in rows] == [("agree", "0"), ("agree", "1")]
    assert all(math.isfinite(float(row[-1])) and float(row[-1]) > 0 for row in rows)


@pytest.mark.other_processes
def test_dask_rows_check_their_bits_and_time_every_pipeline(on_cluster, tmp_path, capsys):
    dask_scaling = pytest.importorskip("benchmarks.dask_scaling")
    ensemble = dask_scaling.fitted_ensemble()
    dataset = dask_scaling.written_dataset(ensemble, 4000, 40, 4, tmp_path, repeats=1)

    dask_scaling.check_bits(ensemble, dataset, n_workers=2)
    times = dask_scaling.timings(ensemble, dataset, repeats=1)
    dask_scaling.report(dataset, {2: times}, 4000, 40, 4, 1)

    assert set(times) == {(path, run) for path in dask_scaling.TARGETS for run in ("bare", "fusion")}
    assert all(math.isfinite(seconds) and seconds > 0 for seconds in times.values())
    printed = capsys.readouterr().out
    assert all(path in printed for path in dask_scaling.TARGETS)


def test_flow_streams_benchmark_runs(capsys):
    from benchmarks import flow_streams

    flow_streams.main(["--bounds", "10,50", "--rounds", "1", "--calls", "40", "--flows-fed", "200",
                       "--batch-flows", "300", "--modes", "trust"])
    out = capsys.readouterr().out
    assert "| engine call | 50 |" in out and "| partial_fuse_one | 10 |" in out
    assert "| every event a new flow |" in out and "| 300 | 600 | prior |" in out


def test_fault_log_cost_benchmark_runs(capsys):
    from benchmarks import fault_log_cost

    fault_log_cost.main(["--samples", "3000", "--rounds", "1", "--calls", "300"])
    rows = [line for line in capsys.readouterr().out.splitlines() if line.startswith("| one event") or line.startswith("| 3e+03")]
    assert len(rows) == 4
    for row in rows:
        off, on, ratio = (float(cell) for cell in row.strip("|").split("|")[1:])
        assert off > 0 and on > 0 and math.isfinite(ratio)
