layout(std140, binding = 0) uniform Threshold { float threshold; };

// Green spill: green above the larger of red and blue by more than the threshold is cut back.
void main()
{
    vec4 color = texture(texture0, texCoord);
    float limit = max(color.r, color.b) + threshold;
    color.g = min(color.g, limit);
    zvk_out(color * opacity);
}
