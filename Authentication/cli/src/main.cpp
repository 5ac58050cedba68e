/*
 * Hands the command line to joqatMain and returns its result.
 */
#include "JoqatFrame.h"

int main(int argc, char** argv)
{
    return joqatMain(argc, argv);
}
