// The unit that builds the tests' precompiled header (tests/CMakeLists.txt:
// telhid_test_pch). An executable, as the tests are, so that both are
// compiled with the same code-generation options; it is never run.
int main()
{
    return 0;
}
