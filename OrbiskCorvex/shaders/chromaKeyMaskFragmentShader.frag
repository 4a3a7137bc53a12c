#include "chromaKeyCommon.glsl"

// A grey mask: 0 on the key colour, 1 on the subject.
void main()
{
    float keep = zvk_keep(texture(texture0, texCoord).rgb) * opacity;
    zvk_out(vec4(keep, keep, keep, 1.0));
}
