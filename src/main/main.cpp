/*
 * Entry point: hands control to app_main, which never returns.
 */
#include "main/app.hpp"

int main() { mc::main::app_main(); }
