// Notes the arguments it was started with, one per line, in the file named
// by NOTE_ARGS_FILE. The file appears whole (written aside, then renamed), so
// a test can wait for it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* target = std::getenv("NOTE_ARGS_FILE");
  if (target == nullptr) return 2;
  std::string tmp = std::string(target) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    if (!out.flush()) return 1;
  }
  return std::rename(tmp.c_str(), target) == 0 ? 0 : 1;
}
