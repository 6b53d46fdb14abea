#include "app/console_application.h"

int main(int argc, char** argv) {
    return kt::runClient(argc, argv);
}
