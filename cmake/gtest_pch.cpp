// Nothing of its own: the program exists to carry the shared precompiled GoogleTest headers.
