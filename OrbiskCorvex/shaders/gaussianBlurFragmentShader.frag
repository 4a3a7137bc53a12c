// One direction of a separable Gaussian: texel step per tap, then the weights of taps 0..n.
layout(std140, binding = 0) uniform BlurStep { vec2 blurStep; };
layout(std430, binding = 1) readonly buffer BlurWeights { int blurTapCount; float blurWeights[]; };

void main()
{
    vec4 sum = texture(texture0, texCoord) * blurWeights[0];
    for (int i = 1; i < blurTapCount; ++i) {
        vec2 offset = blurStep * float(i);
        sum += (texture(texture0, texCoord + offset) + texture(texture0, texCoord - offset)) * blurWeights[i];
    }
    zvk_out(sum * opacity);
}
