#include "main/app.hpp"

int main() { mc::app_main(); }
