#include "kesh/dispatch.h"

int main(int argc, char** argv) { return kesh::cli::Main(argc, argv); }
