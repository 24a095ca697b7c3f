/*
 * Passes the command line on and exits with run's result.
 */
#include "shell/ClientStart.h"

int main(int argc, char **argv)
{
    return ClientStart::run(argc, argv);
}
