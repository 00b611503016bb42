// Mode choice only.
#include "app/run.h"
#include "platform/asset_table.h"
#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  return app::run(argc, argv, [](const std::vector<std::string>& args) {
    return platform::make_gtk_shell(args, platform::embedded_assets());
  });
}
