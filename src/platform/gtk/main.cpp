/*
 * Enters the program through run, which keeps control until exit.
 */
#include "run.hpp"

int main() { pm::run(); }
