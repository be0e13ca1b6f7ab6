// Links one folder's library whole against the folders below it (see the
// layer check in CMakeLists.txt); it is never run.
int main() { return 0; }
