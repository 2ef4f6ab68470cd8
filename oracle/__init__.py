"""What the tests and the fuzz targets check the extension against, written apart from it:
the fusion pipeline step by step in plain single precision (reference_pipeline), the checkpoint
envelope and its hash as the format documents them (sealing), and DLPack tensors made by hand
for any device (dlpack_tensors). Nothing here imports the tests."""
