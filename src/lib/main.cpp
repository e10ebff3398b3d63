#include "lib/run.h"
#include "platform/app.h"

int main(int argc, char** argv) {
  velmar::platform::set_process_arguments(argc, argv);
  velmar::lib::shell_entry();
}
