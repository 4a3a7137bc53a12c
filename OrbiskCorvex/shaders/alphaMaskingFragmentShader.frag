// Texture 1 is a mask: its alpha keeps the frame.
void main()
{
    float mask = texture(texture1, texCoord).a;
    zvk_out(texture(texture0, texCoord) * (mask * opacity));
}
