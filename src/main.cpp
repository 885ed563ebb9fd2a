/*
 * Entry point that hands the whole program over to app_lib::run.
 */
#include "lib/run.h"

int main() { app_lib::run(); }
