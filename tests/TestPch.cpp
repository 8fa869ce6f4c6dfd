// Compiles the tests' precompiled header once; nothing else.
