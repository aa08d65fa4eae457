// tool_main.cpp - main of a board-access tool whose body is a library.
extern "C" int TOOL_MAIN(int argc, char **argv);
int main(int argc, char **argv) { return TOOL_MAIN(argc, argv); }
