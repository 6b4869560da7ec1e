// The campaign's program: every scenario, then the figures.
#include "campaign.h"

namespace {

// Prints the figures once every scenario ran.
class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("dvmovie_campaign: %ld scenarios, %ld failure points covered\n",
                    dvc::total_scenarios, dvc::total_points);
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Figures);
    return RUN_ALL_TESTS();
}
