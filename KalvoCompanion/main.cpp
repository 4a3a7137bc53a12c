#include "KalvoCompanion/app/ProgramWiring.h"
#include "KalvoCompanion/application/Application.h"

int main(int argc, char** argv)
{
    return kalvo::runApplication(argc, argv, [] { return std::make_unique<kalvo::ProgramWiring>(); });
}
