#pragma once

#include <array>

namespace kalvo {

using float3 = std::array<float, 3>;
// Column-major: m[column][row].
using float4x4 = std::array<std::array<float, 4>, 4>;

float4x4 identityMatrix();
float4x4 multiply(const float4x4& a, const float4x4& b);
std::array<float, 4> transform(const float4x4& m, const std::array<float, 4>& v);
float4x4 inverse(const float4x4& m);

// One virtual camera of the row. The projection is off-axis so that every camera of the row sees
// the plane z = 0 in the same place, with a visible half-height of 0.125 scene units there.
class Camera {
public:
    Camera();

    float3 viewDir { 0, 0, -1 };
    float3 upDir { 0, 1, 0 };
    float3 sideDir { 1, 0, 0 };
    float3 position { 0, 0, 0 };
    float3 target { 0, 0, -0.5f };
    float distance = 3.0f;
    float azimuth = 0;
    float elevation = 0;
    float additionalYTranslation = 0;
    float fov = 0;
    const float near = 0.1f;
    const float far = 100.0f;
    float4x4 viewMatrix = identityMatrix();
    float4x4 projectionMatrix = identityMatrix();

    void updateViewMatrix();
    void updateProjectionMatrix(float aspectRatio, float camerasSpacing);
};

} // namespace kalvo
