// The DLL that fake_needs_missing.dll imports from; it is built outside bin/, so that loading
// fake_needs_missing.dll finds the file itself but not what it needs.
extern "C" __declspec(dllexport) int fakeDependency() {
    return 0;
}
