// The program run with a 3D display attached whose depth pipeline is still being built when the
// program quits: the pipeline reaches the main thread only after the program's collaborators are
// gone. The program must still end.
#include "KalvoCompanion/application/Application.h"
#include "KalvoCompanion/display3d/depth/DepthVideoRenderer.h"
#include "KalvoCompanion/display3d/tests/DepthTestSupport.h"
#include "KalvoCompanion/shell/tests/StandInServices.h"
#include "KalvoCompanion/shell/tests/TrayStatusBarMenu.h"

#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace kalvo;

class DepthDisplayComposition : public ProgramComposition {
public:
    void compose(AppDelegateServices& services) override
    {
        m_menu = std::make_unique<TrayStatusBarMenu>(services.application.terminate);
        services.menu = m_menu.get();
        m_standIns.standInFor(services);

        const auto components = depth_testing::tinyDepthComponents(24, [tornDown = m_tornDown] {
            // The build goes on only once the program is being torn down.
            for (int wait = 0; wait < 3000 && !tornDown->load(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (tornDown->load())
                std::fprintf(stderr, "depth pipeline built during teardown\n");
        });
        // Kept for the whole process, as the program's shared handler is.
        static auto* handler = new DepthPipelineHandler(components);

        DepthVideoRenderer::Options options;
        options.handler = handler;
        options.connectedDevices = [] { return std::vector<VeyraDevice> { depth_testing::veyraDevice() }; };
        options.depthEffectLevel = [] { return 4.0; };
        m_renderer = std::make_unique<DepthVideoRenderer>(options);
        m_renderer->client().expectedRenderingMode = DepthPipelineClient::RenderingMode::depth;
        m_renderer->client().prepareDepthPipelineIfNeeded();
        QTimer::singleShot(0, [terminate = services.application.terminate] { terminate(); });
    }

    ~DepthDisplayComposition() override
    {
        m_renderer.reset();
        m_tornDown->store(true);
    }

private:
    StandInServices m_standIns;
    std::unique_ptr<TrayStatusBarMenu> m_menu;
    std::unique_ptr<DepthVideoRenderer> m_renderer;
    std::shared_ptr<std::atomic<bool>> m_tornDown = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

int main(int argc, char** argv)
{
    return runApplication(argc, argv, [] { return std::make_unique<DepthDisplayComposition>(); });
}
