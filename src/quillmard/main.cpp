#include "quillmard/execute.h"
#include "quillmard/bowl.h"

int main(int argc, char** argv) {
  quillmar::daemon::BlockTerminationSignals();
  return quillmar::daemon::Execute(argc, argv, quillmar::daemon::bowlMain);
}
