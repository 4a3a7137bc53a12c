void main()
{
    zvk_out(texture(texture0, texCoord) * opacity);
}
