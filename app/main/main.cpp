// zelv-launcher: the launcher's executable.
#include "app/run.hpp"
#include "app/webview/assets.hpp"

int main() { zelv_launcher_lib::run({.files = zelv_launcher_lib::webview::page_files(), .before_loop = {}}); }
