#include "KalvoCompanion/shell/Application.h"

int main(int argc, char** argv)
{
    return kalvo::runApplication(argc, argv);
}
