#include "orxlinkservice.h"

int main(int argc, char** argv)
{
    int result = 0;
    {
        OrxlinkService service(argc, argv);
        result = service.exec();
    }
    return result;
}
