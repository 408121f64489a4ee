// A small program driven by its arguments, for tests that need a child process to behave in a way no
// real program does on demand.
int main() {
  return 0;
}
