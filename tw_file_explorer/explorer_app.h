#ifndef TW_FILE_EXPLORER_EXPLORER_APP_H_
#define TW_FILE_EXPLORER_EXPLORER_APP_H_

namespace tw_file_explorer {

// The program: reads its launch settings, builds the owner pipe when attached, opens the window
// "Tarnwick – Dateien" and runs the UI task until the window closes or the owner pipe ends.
// Returns the exit status.
int runFileExplorer(int argc, char** argv);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_APP_H_
