/*
 * Builds the view and projection matrices of a camera, with the small matrix helpers they need.
 * Matrices are indexed column first, so m[c][r] is column c, row r. Both matrices are derived from
 * the position and do not follow it by themselves: after moving the camera, call both update
 * methods.
 */
#include "Camera.h"

#include <cmath>

namespace kalvo {

float4x4 identityMatrix()
{
    float4x4 m {};
    for (int i = 0; i < 4; ++i)
        m[i][i] = 1;
    return m;
}

// The product applies b first, then a.
float4x4 multiply(const float4x4& a, const float4x4& b)
{
    float4x4 out {};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[k][r] * b[c][k];
            out[c][r] = sum;
        }
    }
    return out;
}

std::array<float, 4> transform(const float4x4& m, const std::array<float, 4>& v)
{
    std::array<float, 4> out {};
    for (int r = 0; r < 4; ++r)
        out[r] = m[0][r] * v[0] + m[1][r] * v[1] + m[2][r] * v[2] + m[3][r] * v[3];
    return out;
}

float4x4 inverse(const float4x4& m)
{
    // Gauss-Jordan on a row-major copy, in double.
    double a[4][8];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            a[r][c] = m[c][r];
            a[r][c + 4] = r == c ? 1 : 0;
        }
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col]))
                pivot = r;
        }
        // A column without a usable pivot means the matrix is singular; the caller gets the
        // identity and no error.
        if (a[pivot][col] == 0)
            return identityMatrix();
        for (int c = 0; c < 8; ++c)
            std::swap(a[col][c], a[pivot][c]);
        const double scale = a[col][col];
        for (int c = 0; c < 8; ++c)
            a[col][c] /= scale;
        for (int r = 0; r < 4; ++r) {
            if (r == col)
                continue;
            const double factor = a[r][col];
            for (int c = 0; c < 8; ++c)
                a[r][c] -= factor * a[col][c];
        }
    }
    float4x4 out {};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            out[c][r] = float(a[r][c + 4]);
    }
    return out;
}

Camera::Camera()
{
    updateViewMatrix();
}

void Camera::updateViewMatrix()
{
    // The columns are the camera's axes and place in the world; the view direction is negated
    // because the camera looks along its own negative z.
    const float4x4 cameraToWorld { { { sideDir[0], sideDir[1], sideDir[2], 0 }, { upDir[0], upDir[1], upDir[2], 0 },
        { -viewDir[0], -viewDir[1], -viewDir[2], 0 },
        { position[0], position[1] + additionalYTranslation, position[2], 1 } } };
    viewMatrix = inverse(cameraToWorld);
}

void Camera::updateProjectionMatrix(float aspectRatio, float camerasSpacing)
{
    // Makes f equal position[2] / 0.125, so the view spans 0.125 above and below the axis at that
    // distance. At distance 1, f is 8.
    fov = 2.0f * std::atan(0.125f / position[2]);
    const float f = 1.0f / std::tan(fov * 0.5f);
    // Skews the view sideways against the camera's offset. With spacing 4 and x 0.5 this is 16 *
    // (0.125 * -2) = -4.
    const float shift = (camerasSpacing * 4.0f) * ((position[0] / camerasSpacing) * -2.0f);
    projectionMatrix
        = { { { f / aspectRatio, 0, 0, 0 }, { 0, f, 0, 0 }, { shift, 0, -1.001001f, -1 }, { 0, 0, -0.1001001f, 0 } } };
}

} // namespace kalvo
