// TWFileExplorer: the two-pane file explorer over the local file service.
#include "tw_file_explorer/explorer_app.h"

int main(int argc, char** argv) { return tw_file_explorer::runFileExplorer(argc, argv); }
