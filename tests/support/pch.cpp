// Compiled only to make the tests' precompiled header (see cmake/QuorvaneTesting.cmake).
