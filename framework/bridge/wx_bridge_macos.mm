// The bridge's engine half on WKWebView (wxOSX's web view). From macOS 11 the
// bridge's script and the only script message handler live in a content
// world of their own, main frame only; the committed URL comes from the
// navigation delegate, which forwards to the one wx set; answers run in that
// world of the main frame. Before macOS 11 there are no content worlds: the
// page gets window.__ipc and a bridge script that never posts, so every call
// is refused. On every version the page's alert, confirm and prompt show
// nothing.
// platform gap: written, not compiled here (from Apple's WebKit documentation; no macOS build or test)
#import <WebKit/WebKit.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/bridge/page_script.h"
#include "framework/bridge/wx_bridge_engine.h"

using framework::bridge::engine::Events;
using framework::bridge::engine::Load;

namespace {

NSString* text(std::string_view s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

}  // namespace

// Stands in for a delegate that wx set (and owns): what it does not answer
// itself goes to wx's. `wx` is set before the proxy becomes the delegate:
// WebKit asks what a delegate answers when it is given one.
@interface WeftDelegateProxy : NSObject
@property(nonatomic, weak) id wx;
- (BOOL)forwards:(SEL)selector;
@end

@implementation WeftDelegateProxy
- (BOOL)forwards:(SEL)selector {
  return [self.wx respondsToSelector:selector];
}
- (BOOL)respondsToSelector:(SEL)selector {
  return [super respondsToSelector:selector] || [self forwards:selector];
}
- (id)forwardingTargetForSelector:(SEL)selector {
  return [self forwards:selector] ? self.wx : [super forwardingTargetForSelector:selector];
}
@end

// What the main frame does: its loads, told to the bridge after wx has had
// them (its load events come from its delegate), and the posts to the
// bridge's handler (frames get no bridge script; a post from one is dropped
// all the same). Each method takes its own hold on the events first: the
// bridge may let go of this object while wx or the bridge handles a call.
@interface WeftBridgeMainFrame : WeftDelegateProxy <WKNavigationDelegate, WKScriptMessageHandler>
- (instancetype)initWithEvents:(std::shared_ptr<const Events>)events;
@end

@implementation WeftBridgeMainFrame {
  std::shared_ptr<const Events> _events;
  // A navigation that another replaced may fail after the new one began:
  // only the end of the last one to start or commit ends the wait.
  WKNavigation* _latest;
}
- (instancetype)initWithEvents:(std::shared_ptr<const Events>)events {
  if ((self = [super init])) _events = std::move(events);
  return self;
}
- (void)webView:(WKWebView*)web didStartProvisionalNavigation:(WKNavigation*)navigation {
  auto events = _events;
  _latest = navigation;
  if ([self.wx respondsToSelector:_cmd]) [self.wx webView:web didStartProvisionalNavigation:navigation];
  events->load(Load::started, "");
}
- (void)webView:(WKWebView*)web didCommitNavigation:(WKNavigation*)navigation {
  auto events = _events;
  _latest = navigation;
  if ([self.wx respondsToSelector:_cmd]) [self.wx webView:web didCommitNavigation:navigation];
  const char* url = web.URL.absoluteString.UTF8String;
  events->load(Load::committed, url ? url : "");
}
- (void)webView:(WKWebView*)web didFinishNavigation:(WKNavigation*)navigation {
  auto events = _events;
  const bool last = navigation == _latest;
  if ([self.wx respondsToSelector:_cmd]) [self.wx webView:web didFinishNavigation:navigation];
  if (last) events->load(Load::ended, "");
}
- (void)webView:(WKWebView*)web didFailNavigation:(WKNavigation*)navigation withError:(NSError*)error {
  auto events = _events;
  const bool last = navigation == _latest;
  if ([self.wx respondsToSelector:_cmd]) [self.wx webView:web didFailNavigation:navigation withError:error];
  if (last) events->load(Load::ended, "");
}
- (void)webView:(WKWebView*)web didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
  auto events = _events;
  const bool last = navigation == _latest;
  if ([self.wx respondsToSelector:_cmd]) [self.wx webView:web didFailProvisionalNavigation:navigation withError:error];
  if (last) events->load(Load::ended, "");
}
- (void)userContentController:(WKUserContentController*)content didReceiveScriptMessage:(WKScriptMessage*)message {
  NSString* body = message.body;
  if (!message.frameInfo.isMainFrame || ![body isKindOfClass:[NSString class]]) return;
  auto events = _events;
  const char* posted = body.UTF8String;
  events->message(posted ? posted : "");
}
@end

// The page's panels show nothing: alert returns, confirm answers NO, prompt
// nil, and no page gets the camera or microphone. Of wx's delegate only the
// file picker (a form control's, for a user's click) and its handling of
// new and closed windows stay; anything else it would show stays unshown.
@interface WeftBridgePanels : WeftDelegateProxy <WKUIDelegate>
@end

@implementation WeftBridgePanels
- (BOOL)forwards:(SEL)selector {
  return (selector == @selector(webView:runOpenPanelWithParameters:initiatedByFrame:completionHandler:) ||
          selector == @selector(webView:createWebViewWithConfiguration:forNavigationAction:windowFeatures:) ||
          selector == @selector(webViewDidClose:)) &&
         [super forwards:selector];
}
- (void)webView:(WKWebView*)web
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  completionHandler();
}
- (void)webView:(WKWebView*)web
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
  completionHandler(NO);
}
- (void)webView:(WKWebView*)web
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString*))completionHandler {
  completionHandler(nil);
}
- (void)webView:(WKWebView*)web
    requestMediaCapturePermissionForOrigin:(WKSecurityOrigin*)origin
                          initiatedByFrame:(WKFrameInfo*)frame
                                      type:(WKMediaCaptureType)type
                           decisionHandler:(void (^)(WKPermissionDecision))decisionHandler API_AVAILABLE(macos(12.0)) {
  decisionHandler(WKPermissionDecisionDeny);
}
@end

namespace framework::bridge::engine {

namespace {

// Held until destroyed, then gives wx its delegate back. On its own, for a
// web view without content worlds: there is nothing to answer.
class Held : public Attached {
 public:
  explicit Held(WKWebView* web) : web_(web), panels_([WeftBridgePanels new]) {
    panels_.wx = web.UIDelegate;
    web.UIDelegate = panels_;
  }
  ~Held() override {
    if (web_.UIDelegate == panels_) web_.UIDelegate = panels_.wx;
  }
  void evaluate(const std::string&) override {}

 protected:
  WKWebView* web_;

 private:
  WeftBridgePanels* panels_;
};

// The bridge in a content world of its own. Destroyed, it takes its handler
// out of the world and gives wx its navigation delegate back.
class API_AVAILABLE(macos(11.0)) World final : public Held {
 public:
  World(WKWebView* web, const std::string& bridgeSide, Events events)
      : Held(web), world_([WKContentWorld worldWithName:text(kBridgeWorld)]) {
    WKUserContentController* content = web.configuration.userContentController;
    const auto atStart = WKUserScriptInjectionTimeAtDocumentStart;
    [content addUserScript:[[WKUserScript alloc] initWithSource:text(ipcScript())
                                                  injectionTime:atStart
                                               forMainFrameOnly:YES
                                                 inContentWorld:WKContentWorld.pageWorld]];
    [content addUserScript:[[WKUserScript alloc] initWithSource:text(bridgeSide)
                                                  injectionTime:atStart
                                               forMainFrameOnly:YES
                                                 inContentWorld:world_]];
    mainFrame_ = [[WeftBridgeMainFrame alloc] initWithEvents:std::make_shared<const Events>(std::move(events))];
    [content addScriptMessageHandler:mainFrame_ contentWorld:world_ name:text(kMessageHandler)];
    mainFrame_.wx = web.navigationDelegate;
    web.navigationDelegate = mainFrame_;
  }
  ~World() override {
    [web_.configuration.userContentController removeScriptMessageHandlerForName:text(kMessageHandler)
                                                                    contentWorld:world_];
    if (web_.navigationDelegate == mainFrame_) web_.navigationDelegate = mainFrame_.wx;
  }

  void evaluate(const std::string& script) override {
    [web_ evaluateJavaScript:text(script) inFrame:nil inContentWorld:world_ completionHandler:nil];
  }

 private:
  WKContentWorld* world_;
  WeftBridgeMainFrame* mainFrame_ = nil;
};

}  // namespace

// platform gap: asset scheme unchecked on a Mac; wx may want its handler before it creates the WKWebView
void serveAssets(wxWebView* view, wxSharedPtr<wxWebViewHandler> handler) { view->RegisterHandler(handler); }

std::expected<std::unique_ptr<Attached>, std::string> attach(wxWebView* view, const std::string& bridgeScript,
                                                             Events events) {
  WKWebView* web = (__bridge WKWebView*)view->GetNativeBackend();
  if (![web isKindOfClass:[WKWebView class]]) return std::unexpected("the web view is no WKWebView");
  if (@available(macOS 11.0, *))
    return std::make_unique<World>(web, bridgeScript, std::move(events));
  // No content worlds: a bridge script that finds no handler refuses every call.
  WKUserContentController* content = web.configuration.userContentController;
  const std::string closed = framework::bridge::bridgeScript(std::vector<std::string>{});
  for (const std::string& script : {std::string(ipcScript()), closed})
    [content addUserScript:[[WKUserScript alloc] initWithSource:text(script)
                                                  injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                               forMainFrameOnly:YES]];
  return std::make_unique<Held>(web);
}

}  // namespace framework::bridge::engine
