// The inference libraries' functions that this program calls, with the library each is in: one
// line each, as KALVO_ON_DEMAND_FUNCTION(library, symbol) (see OnDemandLibraries.h). C++ functions
// go by their mangled names (nm -D shows them); the comment above each says which it is.
//
// No include guard: the list is read more than once.

// cv::CascadeClassifier::detectMultiScale(InputArray, std::vector<Rect>&, double, int, int, Size, Size)
KALVO_ON_DEMAND_FUNCTION(OBJDETECT,
    _ZN2cv17CascadeClassifier16detectMultiScaleERKNS_11_InputArrayERSt6vectorINS_5Rect_IiEESaIS6_EEdiiNS_5Size_IiEESB_)
// cv::CascadeClassifier::load(std::string const&)
KALVO_ON_DEMAND_FUNCTION(
    OBJDETECT, _ZN2cv17CascadeClassifier4loadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
// cv::CascadeClassifier::CascadeClassifier()
KALVO_ON_DEMAND_FUNCTION(OBJDETECT, _ZN2cv17CascadeClassifierC1Ev)
// cv::CascadeClassifier::~CascadeClassifier()
KALVO_ON_DEMAND_FUNCTION(OBJDETECT, _ZN2cv17CascadeClassifierD1Ev)
// cv::CascadeClassifier::empty() const
KALVO_ON_DEMAND_FUNCTION(OBJDETECT, _ZNK2cv17CascadeClassifier5emptyEv)
// cv::dnn::readNetFromONNX(char const*, unsigned long)
KALVO_ON_DEMAND_FUNCTION(DNN, _ZN2cv3dnn14dnn4_v2022052415readNetFromONNXEPKcm)
// cv::dnn::Net::setPreferableTarget(int)
KALVO_ON_DEMAND_FUNCTION(DNN, _ZN2cv3dnn14dnn4_v202205243Net19setPreferableTargetEi)
// cv::dnn::Net::setPreferableBackend(int)
KALVO_ON_DEMAND_FUNCTION(DNN, _ZN2cv3dnn14dnn4_v202205243Net20setPreferableBackendEi)
// cv::dnn::Net::forward(OutputArray, const std::vector<std::string>&)
KALVO_ON_DEMAND_FUNCTION(DNN,
    _ZN2cv3dnn14dnn4_v202205243Net7forwardERKNS_12_OutputArrayERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaISC_EE)
// cv::dnn::Net::setInput(cv::_InputArray const&, std::string const&, double, cv::Scalar_<double> const&)
KALVO_ON_DEMAND_FUNCTION(DNN,
    _ZN2cv3dnn14dnn4_v202205243Net8setInputERKNS_11_InputArrayERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEdRKNS_7Scalar_IdEE)
// cv::dnn::Net::Net()
KALVO_ON_DEMAND_FUNCTION(DNN, _ZN2cv3dnn14dnn4_v202205243NetC1Ev)
// cv::dnn::Net::~Net()
KALVO_ON_DEMAND_FUNCTION(DNN, _ZN2cv3dnn14dnn4_v202205243NetD1Ev)
// cv::dnn::Net::getLayersShapes(const std::vector<MatShape>&, std::vector<int>&, std::vector<std::vector<MatShape>>&,
// std::vector<std::vector<MatShape>>&) const
KALVO_ON_DEMAND_FUNCTION(
    DNN, _ZNK2cv3dnn14dnn4_v202205243Net15getLayersShapesERKSt6vectorIS3_IiSaIiEESaIS5_EERS5_RS3_IS7_SaIS7_EESD_)
// cv::dnn::Net::empty() const
KALVO_ON_DEMAND_FUNCTION(DNN, _ZNK2cv3dnn14dnn4_v202205243Net5emptyEv)
// cv::dnn::Net::getLayer(int) const
KALVO_ON_DEMAND_FUNCTION(DNN, _ZNK2cv3dnn14dnn4_v202205243Net8getLayerEi)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_create_runtime_v2)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_create_subgraph)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_add2)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_channelwise_quantized_tensor_value)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_clamp)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_convert)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_convolution_2d)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_deconvolution_2d)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_leaky_relu)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_quantized_tensor_value)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_sigmoid)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_define_tensor_value)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_delete_runtime)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_delete_subgraph)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_initialize)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_invoke_runtime)
KALVO_ON_DEMAND_FUNCTION(XNNPACK, xnn_setup_runtime)
KALVO_ON_DEMAND_FUNCTION(PTHREADPOOL, pthreadpool_create)
KALVO_ON_DEMAND_FUNCTION(PTHREADPOOL, pthreadpool_get_threads_count)
KALVO_ON_DEMAND_FUNCTION(PTHREADPOOL, pthreadpool_parallelize_1d)
KALVO_ON_DEMAND_FUNCTION(PTHREADPOOL, pthreadpool_destroy)
// onnx::OpSchemaRegistry::map[abi:cxx11]()
KALVO_ON_DEMAND_FUNCTION(ONNX, _ZN4onnx16OpSchemaRegistry3mapB5cxx11Ev)
// onnx::OpSchema::FormalParameter::GetOption() const
KALVO_ON_DEMAND_FUNCTION(ONNX, _ZNK4onnx8OpSchema15FormalParameter9GetOptionEv)
