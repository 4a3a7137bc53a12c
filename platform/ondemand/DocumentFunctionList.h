// The document libraries' functions that this program calls, with the library each is in: one
// line each, as KALVO_ON_DEMAND_FUNCTION(library, symbol) (see OnDemandLibraries.h). C++ functions
// go by their mangled names (nm -D shows them); the comment above each says which it is.
//
// No include guard: the list is read more than once.

KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_first_child)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_free)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_heading_level)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_list_delim)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_list_start)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_list_type)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_literal)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_type)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_get_url)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_node_next)
KALVO_ON_DEMAND_FUNCTION(CMARK, cmark_parse_document)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_close)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_discard)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_error_fini)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_error_init)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_error_set)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_error_to_data)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_fclose)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_file_add)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_file_get_external_attributes)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_file_set_external_attributes)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_fopen_index)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_fread)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_get_name)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_get_num_entries)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_open)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_open_from_source)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_set_file_compression)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_source_buffer_create)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_source_free)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_source_function)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_source_make_command_bitmap)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_stat_index)
KALVO_ON_DEMAND_FUNCTION(ZIP, zip_stat_init)
// pugi::xml_document::load_buffer(void const*, unsigned long, unsigned int, pugi::xml_encoding)
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZN4pugi12xml_document11load_bufferEPKvmjNS_12xml_encodingE)
// pugi::xml_document::xml_document()
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZN4pugi12xml_documentC1Ev)
// pugi::xml_document::~xml_document()
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZN4pugi12xml_documentD1Ev)
// pugi::xml_node_iterator::operator++()
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZN4pugi17xml_node_iteratorppEv)
// pugi::xml_attribute_iterator::operator++()
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZN4pugi22xml_attribute_iteratorppEv)
// pugi::xml_document::document_element() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi12xml_document16document_elementEv)
// pugi::xml_attribute::name() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi13xml_attribute4nameEv)
// pugi::xml_attribute::value() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi13xml_attribute5valueEv)
// pugi::xml_parse_result::operator bool() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi16xml_parse_resultcvbEv)
// pugi::xml_node_iterator::operator*() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi17xml_node_iteratordeEv)
// pugi::xml_node_iterator::operator!=(pugi::xml_node_iterator const&) const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi17xml_node_iteratorneERKS0_)
// pugi::xml_attribute_iterator::operator*() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi22xml_attribute_iteratordeEv)
// pugi::xml_attribute_iterator::operator!=(pugi::xml_attribute_iterator const&) const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi22xml_attribute_iteratorneERKS0_)
// pugi::xml_node::attributes() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node10attributesEv)
// pugi::xml_node::first_child() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node11first_childEv)
// pugi::xml_node::next_sibling() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node12next_siblingEv)
// pugi::xml_node::name() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node4nameEv)
// pugi::xml_node::type() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node4typeEv)
// pugi::xml_node::value() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node5valueEv)
// pugi::xml_node::parent() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node6parentEv)
// pugi::xml_node::children() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_node8childrenEv)
// pugi::xml_node::operator void (*)(pugi::xml_node***)() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_nodecvPFvPPPS0_EEv)
// pugi::xml_node::operator==(pugi::xml_node const&) const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_nodeeqERKS0_)
// pugi::xml_node::operator!=(pugi::xml_node const&) const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_nodeneERKS0_)
// pugi::xml_node::operator!() const
KALVO_ON_DEMAND_FUNCTION(PUGIXML, _ZNK4pugi8xml_nodentEv)
