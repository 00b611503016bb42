// A file laid out against the project's .clang-format, for the format check's own test.
int  answer( ) {return 42 ;}
