// Fills the result view's card places with the keep-words, translation and Ask AI cards.
import { resultCards } from '../practice/cards';
import { AskAICard } from './AskAI';
import { KeepWordsCard } from './KeepWords';
import { TranslationCard } from './Translation';

export function registerResultCards() {
  resultCards.keepWords = (p) => <KeepWordsCard key={p.attemptId} {...p} />;
  resultCards.translation = (p) => <TranslationCard key={p.attemptId} {...p} />;
  resultCards.ai = (p) => <AskAICard key={p.attemptId} {...p} />;
}
