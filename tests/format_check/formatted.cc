// A file laid out as the project's .clang-format says.
int answer() {
  return 42;
}
