// Entry point of POSTCULL (filled in by the driver module).
int main() { return 0; }
