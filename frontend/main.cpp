/*
 * Hands the arguments to merva::RunMervapm and exits with its result.
 */
#include "frontend/app/app.h"

int main(int argc, char** argv) { return merva::RunMervapm(argc, argv); }
