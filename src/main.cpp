// Mode choice only.
#include <cstdio>

int main() {
  std::fputs("zomet: the desktop application and the native messaging host are not built yet\n",
             stderr);
  return 1;
}
