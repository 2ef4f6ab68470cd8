import os

# One BLAS thread: the pipeline runs on one core, so the baselines do too.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

from .run import main  # noqa: E402  (after the thread settings, which NumPy reads on import)

main()
